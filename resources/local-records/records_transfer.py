"""Records transfer: will hold the copy of conversations from one archive into another,
each checked against its digest. No code yet.
"""
