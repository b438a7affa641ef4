"""Instances whose __init__ never ran, of every class of tolvex: every touch in tools/uninit_probe.py's
table raises TypeError (or works only where no C++ value can be behind it), and none crashes."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import uninit_probe


@pytest.mark.parametrize("maker", uninit_probe.MAKERS)
@pytest.mark.parametrize("touch", uninit_probe.TOUCHES, ids=str)
def test_touch_of_an_uninitialised_instance(touch, maker):
    _, fault = uninit_probe.probe(touch, maker)
    assert fault is None, fault


def test_every_class_is_probed():
    import tolvex

    probed = {t.cls for t in uninit_probe.TOUCHES}
    assert probed == {c for c in vars(tolvex).values() if isinstance(c, type)} and len(probed) >= 4
