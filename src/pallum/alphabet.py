"""The alphabet interface that pallum.learn binds at import.

pallum.learn looks for a module `alphabet` inside this package first and at
top level only when the package has none, and exposes its `PythonAlphabet`
class as `pallum.learn.PythonAlphabet`; nothing in pallum uses the class
otherwise.  This module is the package's own, so that the import finds it
whatever else is installed.
"""


class PythonAlphabet:
    """The alphabet class that pallum.learn exposes; it holds nothing."""
