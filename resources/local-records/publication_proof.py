"""Publication proof: will hold how an imported archive is published in one step and
proved complete afterwards. No code yet.
"""
