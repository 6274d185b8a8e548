"""Zone files from the tzdata package, for cron(..., tz=...) on systems
without their own zone files (the extension looks there first)."""


def tzdata_bytes(name):
    """The compiled zone file `name` from tzdata, or None."""
    try:
        from importlib import resources

        import tzdata  # noqa: F401 - only whether it is installed
    except ImportError:
        return None
    try:
        return resources.files("tzdata.zoneinfo").joinpath(*name.split("/")).read_bytes()
    except (OSError, ValueError):
        return None
