"""Authority envelope: will hold the record that binds an upgrade run to this device and
to the two editions' data directories, so its output cannot be replayed elsewhere. No
code yet.
"""
