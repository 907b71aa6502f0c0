"""Validator of the catalogue snapshot contract: will hold the check of a catalogue
snapshot against SCRUB_RECORDS_CATALOG_SNAPSHOT_V1.schema.json. No code yet.
"""
