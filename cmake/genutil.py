"""Helpers shared by the build's code generators."""
import os


def write_if_changed(path, text):
    """Writes `text` to `path` unless it holds it already, so that an
    unchanged output does not rebuild what depends on it."""
    old = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            old = f.read()
    if old != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
