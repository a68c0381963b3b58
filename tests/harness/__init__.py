"""The test harness that every suite shares: run.py runs a case and waits,
texts.py holds what the C++ side states once, wine.py Wine and its
prefixes, helpers.py our helper programs, relay.py Wine's relay log of the
gate's calls, dialogues.py the gate's dialogue, installs.py the example
installers, signing.py throwaway certificates (no Wine). The command line
is in __main__.py."""
