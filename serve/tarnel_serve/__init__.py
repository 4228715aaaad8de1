"""tarnel serve: a folder of recordings in the web browser (docs/serve.md)."""
