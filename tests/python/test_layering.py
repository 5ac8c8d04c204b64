"""The library's folders depend on each other one way only. The build links each folder's library
on its own with only the libraries it declares; this checks that those declarations follow the
rules, that every source is built, and every #include (a header-only reach would not show at link).
"""

import pathlib
import re
from collections import Counter

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)

# Folder -> the folders of ours it may include ("schema": the generated request code).
ALLOWED = {
    "vxbe": set(),
    "base": set(),
    "decode": {"base", "vxbe"},
    "auth": {"base", "vxbe"},
    "wqtr": {"base", "vxbe"},
    "polling": {"wqtr", "base", "vxbe"},
    "direct": {"auth", "decode", "schema", "base", "vxbe"},
    "unified": {"direct", "wqtr", "auth", "decode", "schema", "base", "vxbe"},
}
FOLDERS = {name: ROOT / "src" / "quorvane" / name for name in ALLOWED if name != "vxbe"}
FOLDERS["vxbe"] = ROOT / "vxbe"
# Folder -> the build's library of its sources.
LIBRARY = {name: f"quorvane_{name}" for name in ALLOWED}
LIBRARY |= {"vxbe": "vxbe", "schema": "quorvane_proto"}
CMAKE_CALL = re.compile(r"\b(add_library|target_link_libraries)\((\w+)([^)]*)\)")


def layer_of(header):
    """The folder of ours that `header` belongs to, or None for a system or library header."""
    if header.startswith("quorvane/"):
        return header.split("/")[1]
    if header.startswith("vxbe/"):
        return "vxbe"
    if header.endswith(".pb.h"):
        return "schema"
    return None


def violations(folder, directory):
    """(file, header) for every include under `directory` that `folder` may not use."""
    for path in sorted(directory.rglob("*")):
        if path.suffix in (".cpp", ".hpp", ".h"):
            for header in INCLUDE.findall(path.read_text()):
                layer = layer_of(header)
                if layer not in (None, folder) and layer not in ALLOWED[folder]:
                    yield path, header


@pytest.mark.parametrize("folder", sorted(ALLOWED))
def test_folder_includes_only_what_it_may_use(folder):
    wrong = [f"{path.relative_to(ROOT)}: {header}"
             for path, header in violations(folder, FOLDERS[folder])]
    assert not wrong, f"{folder} may use only {sorted(ALLOWED[folder])}; found:\n" + "\n".join(wrong)


def test_every_library_folder_has_its_rule():
    folders = {p.name for p in (ROOT / "src" / "quorvane").iterdir() if p.is_dir()}
    assert folders == set(ALLOWED) - {"vxbe"}


def test_a_stream_file_that_includes_a_historical_header_is_caught(tmp_path):
    (tmp_path / "bad.cpp").write_text('#include <vector>\n#include "quorvane/base/error.hpp"\n'
                                      '#include "quorvane/direct/client.hpp"\n')
    found = [header for _, header in violations("wqtr", tmp_path)]
    assert found == ["quorvane/direct/client.hpp"]


def cmake_libraries():
    """(sources, folders linked) per library, from the build's CMakeLists files."""
    folder_of = {library: folder for folder, library in LIBRARY.items()}
    sources, links = {}, {}
    for path in [ROOT / "CMakeLists.txt", *(ROOT / "src" / "quorvane").glob("*/CMakeLists.txt")]:
        text = re.sub(r"#.*", "", path.read_text())
        for command, target, args in CMAKE_CALL.findall(text):
            words = args.split()
            if command == "add_library":
                sources[target] = [(path.parent / w).relative_to(ROOT) for w in words
                                   if w.endswith(".cpp")]
            else:
                linked = {folder_of[w] for w in words if w in folder_of}
                links.setdefault(target, set()).update(linked)
    return sources, links


@pytest.mark.parametrize("folder", sorted(ALLOWED))
def test_folder_library_builds_every_source_and_links_only_what_it_may_use(folder):
    sources, links = cmake_libraries()
    listed = Counter(str(path) for path in sources[LIBRARY[folder]])
    present = Counter(str(path.relative_to(ROOT)) for path in FOLDERS[folder].rglob("*.cpp"))
    assert listed == present, (f"{LIBRARY[folder]}: not built {sorted(present - listed)}; "
                               f"listed twice or absent {sorted(listed - present)}")
    wrong = links.get(LIBRARY[folder], set()) - ALLOWED[folder]
    assert not wrong, f"{LIBRARY[folder]} may link only {sorted(ALLOWED[folder])}; links {wrong}"
