"""The package's version: the library's version it is made for."""

__version__ = "2.5.0"
