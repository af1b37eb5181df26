# The one place the version is written: pyproject.toml reads it from here
# when a wheel is built, and `pelqo.__version__` imports it.
__version__ = "0.1.0"
