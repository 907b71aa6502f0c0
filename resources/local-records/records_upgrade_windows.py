"""Edition paths of the records upgrade: will hold where each edition keeps its archive
and how the two data directories are checked. No code yet.
"""
