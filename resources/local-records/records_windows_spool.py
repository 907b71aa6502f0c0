"""Transfer spool: will hold the bounded spool an export writes and an import reads,
with its manifest digest. No code yet.
"""
