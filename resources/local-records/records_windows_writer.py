"""Archive writer: will hold the writes of the upgraded archive into this edition's
records directory, each atomic. No code yet.
"""
