"""`PanicException` under its first name; `pelqo.errors` holds it with the
package's other exception classes."""

from pelqo.errors import PanicException

__all__ = ["PanicException"]
