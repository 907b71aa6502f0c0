import sys

from ..server import main
from .app import MailProviderApp

if __name__ == "__main__":
    sys.exit(main(MailProviderApp()))
