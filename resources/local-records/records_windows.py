"""The records upgrade's view of the other edition's archive: will hold how its store
and its conversations are found and read without changing them. No code yet.
"""
