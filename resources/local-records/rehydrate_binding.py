"""Rehydration binding: will hold how an exported archive is tied to the import that
reads it back, so a spool of another run is refused. No code yet.
"""
