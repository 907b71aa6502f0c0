"""Catalogue witness: will hold the digest of an archive's catalogue taken before the
records upgrade moves anything, so the moved archive can be proved to list the same
conversations. No code yet.
"""
