"""Local dialog service used by the SDK's end-to-end tests and the example host.

The entry point is tests/service/dialog_service.py; tests/service/README.md describes the
command line, the script format and the record format.
"""
