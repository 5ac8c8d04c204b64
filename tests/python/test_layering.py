"""The library's folders depend on each other one way only. The build links each folder's library
on its own with only the libraries it declares; this checks that those declarations follow the
rules, that every source is built, and every #include (a header-only reach would not show at link).
"""

import ast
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


def violations(folder, directory, rules=ALLOWED, layer_of=layer_of, files="**/*"):
    """(file, header) for every include in `files` under `directory` that `folder` may not use."""
    for path in sorted(directory.glob(files)):
        if path.suffix in (".cpp", ".hpp", ".h"):
            for header in INCLUDE.findall(path.read_text()):
                layer = layer_of(header)
                if layer not in (None, folder) and layer not in rules[folder]:
                    yield path, header


@pytest.mark.parametrize("folder", sorted(ALLOWED))
def test_folder_includes_only_what_it_may_use(folder):
    wrong = [f"{path.relative_to(ROOT)}: {header}"
             for path, header in violations(folder, FOLDERS[folder])]
    assert not wrong, f"{folder} may use only {sorted(ALLOWED[folder])}; found:\n" + "\n".join(wrong)


def test_every_library_folder_has_its_rule():
    folders = {p.name for p in (ROOT / "src" / "quorvane").iterdir() if p.is_dir()}
    assert folders == set(ALLOWED) - {"vxbe"}


# The Python module's folders, the same way ("module": the files at the top of python/, which
# register everything). `py` is the C-API boundary: of ours it uses only the library.
PYTHON = ROOT / "python"
PYTHON_ALLOWED = {
    "py": set(),
    "exports": {"py"},
    "classes": {"exports", "py"},
    "convert": {"py"},
    "client": {"classes", "convert", "exports", "py"},
    "functions": {"convert", "exports", "py"},
    "module": {"client", "classes", "convert", "exports", "functions", "py"},
}


def python_layer_of(header):
    """The folder of the Python module that `header` belongs to, or None when it is not one."""
    first, _, rest = header.partition("/")
    if rest and first in PYTHON_ALLOWED:
        return first
    return "module" if not rest and (PYTHON / header).is_file() else None


@pytest.mark.parametrize("folder", sorted(PYTHON_ALLOWED))
def test_python_folder_includes_only_what_it_may_use(folder):
    directory, files = (PYTHON, "*") if folder == "module" else (PYTHON / folder, "**/*")
    found = violations(folder, directory, PYTHON_ALLOWED, python_layer_of, files)
    wrong = [f"{path.relative_to(ROOT)}: {header}" for path, header in found]
    assert not wrong, (f"python/{folder} may use only {sorted(PYTHON_ALLOWED[folder])}; found:\n"
                       + "\n".join(wrong))


def test_every_python_folder_has_its_rule_and_every_source_is_built():
    folders = {p.name for p in PYTHON.iterdir() if p.is_dir()}
    assert folders == set(PYTHON_ALLOWED) - {"module"}
    listed = re.search(r"set\(PY_SOURCES([^)]*)\)", (ROOT / "CMakeLists.txt").read_text())
    sources = {str(p.relative_to(ROOT)) for p in PYTHON.rglob("*.cpp")}
    assert listed and set(listed.group(1).split()) == sources


def test_every_maker_is_declared_in_the_export_table_alone():
    # A maker takes the module alone.
    maker = re.compile(r"^PyObject\* (make_\w+)\(PyObject\*(?: module)?\)", re.MULTILINE)
    table = (PYTHON / "exports" / "exports.hpp").read_text()
    defined = {name for p in PYTHON.rglob("*.cpp") for name in maker.findall(p.read_text())}
    declared_elsewhere = {f"{p.relative_to(ROOT)}: {name}" for p in PYTHON.rglob("*.hpp")
                          if p.name != "exports.hpp" for name in maker.findall(p.read_text())}
    registered = set(re.findall(r'Export\{"\w+", (\w+)\}', table))
    assert defined == set(maker.findall(table)) == registered
    assert not declared_elsewhere


def test_a_folder_that_includes_a_top_level_header_is_caught(tmp_path):
    (tmp_path / "bad.cpp").write_text('#include <vector>\n#include "py/ref.hpp"\n'
                                      '#include "bench_hooks.hpp"\n#include "client/client.hpp"\n')
    found = [header
             for _, header in violations("convert", tmp_path, PYTHON_ALLOWED, python_layer_of)]
    assert found == ["bench_hooks.hpp", "client/client.hpp"]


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


# ---- the Python tests: test modules share through support.py, never import one another --------

def modules_named(node):
    """The modules an import statement, importlib.import_module("...") or __import__("...")
    names; none for any other node."""
    if isinstance(node, ast.Import):
        return [alias.name for alias in node.names]
    if isinstance(node, ast.ImportFrom):
        return [node.module] if node.module else [alias.name for alias in node.names]
    if isinstance(node, ast.Call) and node.args and isinstance(node.args[0], ast.Constant):
        function = getattr(node.func, "attr", getattr(node.func, "id", None))
        if function in ("import_module", "__import__"):
            return [str(node.args[0].value)]
    return []


def imported_test_modules(directory):
    """(file, module) for every import, in a Python file of `directory`, of one of its test
    modules (test_*.py or conftest.py)."""
    tests = {p.stem for p in directory.glob("*.py")
             if p.stem.startswith("test_") or p.stem == "conftest"}
    return [(path.name, module.split(".")[0])
            for path in sorted(directory.glob("*.py"))
            for node in ast.walk(ast.parse(path.read_text(), str(path)))
            for module in modules_named(node) if module.split(".")[0] in tests]


def test_no_test_module_imports_another():
    found = imported_test_modules(ROOT / "tests" / "python")
    assert not found, "shared helpers and tables belong in support.py; found:\n" + \
        "\n".join(f"{path} imports {module}" for path, module in found)


def test_a_test_module_importing_another_is_caught(tmp_path):
    files = {
        "conftest.py": "",
        "test_a.py": "import os\nTABLE = []\n",
        "test_b.py": "import pytest\nfrom support import connect\nfrom test_a import TABLE\n",
        "test_c.py": "import importlib, test_a.x\nimportlib.import_module('conftest')\n",
        "support.py": "def f():\n    from test_b import g\n",
    }
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    assert imported_test_modules(tmp_path) == [
        ("support.py", "test_b"), ("test_b.py", "test_a"), ("test_c.py", "test_a"),
        ("test_c.py", "conftest")]
