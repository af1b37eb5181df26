"""The internal-fault exception of the native core, for except clauses.

`pelqo._core` makes the class in its initialisation (one per process; the
package's other extension modules raise the same one) but does not name it
among its attributes; `pelqo._bulk` does, so that the package can offer it
as `pelqo.PanicException`. It derives from BaseException, so that
``except Exception`` does not swallow it.
"""

from pelqo._bulk import PanicException

__all__ = ["PanicException"]
