"""The stand-in mail provider: the consent page, the token endpoint, the profile call
and a subset of the mail REST API, each under its own host name, for tests.

Run it over HTTPS with ``python3 -m standins.mailprovider --tls-cert … --tls-key …``
(one certificate from ``standins.test_ca`` naming every provider host and 127.0.0.1);
clients reach it through a transport that maps the provider's hosts to its port.
README.md beside this file lists the endpoints, the control API and the faults.
"""

from .app import MailProviderApp, HOSTS

__all__ = ["MailProviderApp", "HOSTS"]
