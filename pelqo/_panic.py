"""The internal-fault exception of the native core, for except clauses.

`pelqo._core` makes the class in its initialisation (one per process; the
package's other extension modules raise the same one) but does not name it
among its attributes; this module finds it, so that the package can offer
it as `pelqo.PanicException`. It derives from BaseException, so that
``except Exception`` does not swallow it.
"""

from pelqo import _core


def _core_panic_class() -> type[BaseException]:
    for cls in BaseException.__subclasses__():
        if cls.__module__ == _core.__name__ and cls.__qualname__ == "PanicException":
            return cls
    raise ImportError("pelqo._core made no PanicException")


PanicException = _core_panic_class()
