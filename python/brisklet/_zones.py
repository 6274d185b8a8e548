"""Zone files from the tzdata package, for cron(..., tz=...) on systems
without their own zone files (the extension looks there first)."""


def tzdata_bytes(name):
    """The compiled zone file `name` from tzdata, or None."""
    try:
        from importlib import resources

        import tzdata  # type: ignore[import-untyped,import-not-found,unused-ignore]  # noqa: F401
    except ImportError:
        return None
    try:
        return resources.files("tzdata.zoneinfo").joinpath(*name.split("/")).read_bytes()
    except (OSError, ValueError):
        return None
