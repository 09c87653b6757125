"""Reading a desktop entry file as a desktop does."""

import shlex


def read(path):
    """The keys of the [Desktop Entry] group of a desktop file."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                keys[key.strip()] = value.strip()
    return keys


def exec_argv(exec_line):
    """The Exec line as the desktop runs it with no file or address: field codes dropped."""
    return [word for word in shlex.split(exec_line) if not (len(word) == 2 and word[0] == "%")]
