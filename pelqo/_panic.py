"""The internal-fault exception of the native core.

`pelqo._core` raises an instance of this class when an unexpected fault
escapes a call (a thread that cannot start, say): on first use it takes the
class from here, so that ``except pelqo.PanicException`` catches what the
module raises. The class keeps the module's name, and derives from
BaseException so that ``except Exception`` does not swallow it.
"""


class PanicException(BaseException):
    """An internal fault of the native core, raised instead of ending the process."""


PanicException.__module__ = "pelqo._core"
