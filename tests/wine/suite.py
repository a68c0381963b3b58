"""The tests' two Wine prefixes, one of each kind, each made once by its
case here: the fixture of every case of every suite that runs under Wine
(gate_suite in cmake/wine_suite.cmake)."""
from harness.run import BOTH, Case
from harness.wine import make_prefix

CASES = [Case("prefix", make_prefix, seconds=600, arches=BOTH, makes_prefix=True)]
