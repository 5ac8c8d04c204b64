"""Fake Kestova services for the end-to-end tests and the demo (see harness.py)."""
