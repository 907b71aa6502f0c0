"""Catalogue checks of the records upgrade: will hold the rules a catalogue must pass
(identifiers, start times, order, digests) before it is exported or imported. No code
yet.
"""
