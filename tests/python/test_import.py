import brisklet


def test_module_docstring_is_empty():
    assert brisklet.__doc__ == ""
