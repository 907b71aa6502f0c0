import sys

from ..server import main
from .app import ManorApp

if __name__ == "__main__":
    sys.exit(main(ManorApp()))
