"""The tests' Wine prefixes, one of each kind for each Wine: each template
made once by its case here, the fixture of every case of every suite that
runs under Wine (gate_suite in cmake/wine_suite.cmake), each of which runs
in a view of its own of it; and after them all, the template as it was
made: nothing a case did reached it."""
from harness.run import BOTH, Case
from harness.wine import check_template, make_prefix

CASES = [Case("prefix", make_prefix, seconds=600, arches=BOTH, makes_prefix=True),
         Case("prefix_unchanged", check_template, seconds=120, arches=BOTH, checks_prefix=True)]
