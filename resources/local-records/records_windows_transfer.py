"""Edition-to-edition transfer: will hold the export of the other edition's archive and
its import into this edition's records directory. No code yet.
"""
