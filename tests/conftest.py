import sys

import pytest


# --- sparse vectors -----------------------------------------------------------

class UnraisableLog(list):
    """The unraisable notices given while a test runs: (exception type,
    message, context object) tuples."""

    def names(self):
        return [obj for _, _, obj in self]


@pytest.fixture
def unraisables(monkeypatch):
    log = UnraisableLog()

    def hook(args):
        log.append((args.exc_type, str(args.exc_value), args.object))

    monkeypatch.setattr(sys, "unraisablehook", hook)
    return log
