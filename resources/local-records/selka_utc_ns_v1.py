"""UTC times with nanoseconds: will hold the one text form of record times that every
records script writes and reads. No code yet.
"""
