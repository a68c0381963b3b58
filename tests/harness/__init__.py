"""The test harness that every suite shares: run.py runs a case and waits,
texts.py holds what the C++ side states once, wine.py the Wines and the
prefixes' templates, namespace.py a Wine case's own namespaces and its
view of the template, helpers.py our helper programs, relay.py Wine's relay
log of the gate's calls, dialogues.py the gate's dialogue, installs.py the
example installers, signing.py throwaway certificates (no Wine). The
command line is in __main__.py."""
