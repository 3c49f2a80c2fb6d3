"""Enumerations and value types: the kit's codes, names, text forms and hash codes."""

from __future__ import annotations

import ctypes
import dataclasses

import pytest

from tavrix import CV, ChargeLevel, ControlProgress, Ctrl, CustomDataConfig, Device, DeviceInfo
from tavrix import DeviceLog, Met, Parameters, Result, UserType


def test_enumerations_carry_the_kits_codes_in_declaration_order() -> None:
    assert [(c.name, c.value, c.ordinal) for c in Met] == [
        ("SINGLE", 1, 0), ("VOLTAGE", 2, 1), ("TIMER", 3, 2)]
    assert [c.value for c in CV] == [3000, 3300, 3600]
    assert [c.value for c in UserType] == [1, 254]
    assert [c.name for c in Result] == ["OK", "ERROR", "UNAUTHORIZED"]
    assert str(Ctrl.UNLOCK) == repr(Ctrl.UNLOCK) == "UNLOCK"


@pytest.mark.parametrize("enum_type, code, expected", [
    (Ctrl, 1, Ctrl.LOCK), (Ctrl, 2, Ctrl.UNLOCK), (Ctrl, 0, None), (Ctrl, 3, None),
    (UserType, 254, UserType.SUPERVISOR), (UserType, 2, None),
    (CV, 3300, CV.MEDIUM), (CV, 3301, None), (Met, 3, Met.TIMER),
])
def test_from_value_answers_none_for_unknown_codes(enum_type, code, expected) -> None:  # type: ignore[no-untyped-def]
    assert enum_type.from_value(code) is expected


@pytest.mark.parametrize("name, expected", [
    ("READ", CustomDataConfig.READ), ("WRITE", CustomDataConfig.WRITE),
    ("Read", None), ("WRITE ", None), ("", None), (None, None),
])
def test_from_name_is_exact(name, expected) -> None:  # type: ignore[no-untyped-def]
    assert CustomDataConfig.from_name(name) is expected


TEXT_AND_HASH = [
    (Device(4096), "Device(s=4096)", 4096),
    (Device(0xFFFFFFFF), "Device(s=4294967295)", -1),
    (DeviceInfo(2**64 - 1, True), "DeviceInfo(id=18446744073709551615, isNew=true)", 31 * 0 + 1231),
    (DeviceInfo(0x0000000100000002, False), "DeviceInfo(id=4294967298, isNew=false)", 31 * 3 + 1237),
    (ChargeLevel(65535, True), "ChargeLevel(level=65535, complete=true)", 31 * -1 + 1231),
    (ChargeLevel(512, False), "ChargeLevel(level=512, complete=false)", 31 * 512 + 1237),
    (ControlProgress(100, False), "ControlProgress(progress=100, complete=false)", 31 * 100 + 1237),
    (DeviceLog(17, "anna", Ctrl.UNLOCK), "DeviceLog(timestamp=17, username=anna, ctrl=UNLOCK)",
     (17 * 31 + ((97 * 31 + 110) * 31 + 110) * 31 + 97) * 31 + 2),
    (DeviceLog(0, "ab", None), "DeviceLog(timestamp=0, username=ab, ctrl=null)",
     (0 * 31 + (97 * 31 + 98)) * 31 + 0),
    (DeviceLog(0, "\u00e9", None), "DeviceLog(timestamp=0, username=\u00e9, ctrl=null)", 31 * 0xE9),
    (Parameters(Met.VOLTAGE, CV.HIGH, 500, 7, 9),
     "Parameters(method=VOLTAGE, clampingVoltage=HIGH, totalMotorRuntime=500, p1=7, p2=9)",
     (((2 * 31 + 3) * 31 + 500) * 31 + 7) * 31 + 9),
]


@pytest.mark.parametrize("value, text, code", TEXT_AND_HASH, ids=[t for _, t, _ in TEXT_AND_HASH])
def test_text_form_and_hash_code_are_the_kits(value, text, code) -> None:  # type: ignore[no-untyped-def]
    assert repr(value) == str(value) == text
    assert value.hash_code() == code


def test_values_are_frozen_compare_by_value_and_copy_with_changes() -> None:
    p = Parameters(Met.SINGLE, CV.LOW, 500, 7, 9)
    assert p == Parameters(Met.SINGLE, CV.LOW, 500, 7, 9)
    assert len({p, Parameters(Met.SINGLE, CV.LOW, 500, 7, 9), p.copy(p2=10)}) == 2
    assert p.copy(clamping_voltage=CV.HIGH).clamping_voltage is CV.HIGH
    assert p.copy(clamping_voltage=CV.HIGH).copy(clamping_voltage=CV.LOW) == p
    assert DeviceLog(5, "u", Ctrl.LOCK) != DeviceLog(5, "u", None)
    assert Device(1) != DeviceInfo(1, False)
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.p1 = 3  # type: ignore[misc]


def test_device_shift_steps_by_words_and_wraps() -> None:
    assert Device(4096).shift(3) == 4108
    assert Device(2**32 - 4).shift(1) == 0
    assert Device(0).shift(65535) == 4 * 65535


@pytest.mark.parametrize("make, error", [
    (lambda: Device(-1), ValueError),
    (lambda: Device(2**32), ValueError),
    (lambda: ChargeLevel(65536, False), ValueError),
    (lambda: ChargeLevel(1, 1), TypeError),
    (lambda: DeviceInfo(True, False), TypeError),
    (lambda: Parameters(1, CV.LOW, 1, 2, 3), TypeError),
    (lambda: Device(0).shift(65536), ValueError),
])
def test_fields_that_cannot_cross_into_c_are_rejected(make, error) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(error):
        make()


def _c_text_and_hash(value: object) -> tuple[str, int]:
    """The C library's text form and hash code of the same value."""
    from tavrix import _capi as C, _convert as conv

    lib = C.lib()
    name = type(value).__name__
    keep: object = None
    if isinstance(value, Device):
        struct: object = conv.device_to_c(value)
    elif isinstance(value, DeviceInfo):
        struct = conv.device_info_to_c(value)
    elif isinstance(value, DeviceLog):
        struct, keep = conv.device_log_to_c(value)
    elif isinstance(value, ChargeLevel):
        struct = conv.charge_level_to_c(value)
    elif isinstance(value, ControlProgress):
        struct = conv.control_progress_to_c(value)
    else:
        assert isinstance(value, Parameters)
        struct = conv.parameters_to_c(value)
    text = C.describe(getattr(lib, f"TAVRIX{name}_description"), ctypes.byref(struct))
    code = getattr(lib, f"TAVRIX{name}_hash")(ctypes.byref(struct))
    del keep
    return text, code


@pytest.mark.parametrize("value", [v for v, _, _ in TEXT_AND_HASH] + [
    DeviceLog(2**64 - 1, "\u00fcber \U0001f512", Ctrl.LOCK),
    Parameters(Met.SINGLE, CV.LOW, 65535, 65535, 0),
], ids=lambda v: repr(v))
def test_text_form_and_hash_code_agree_with_the_c_library(value) -> None:  # type: ignore[no-untyped-def]
    assert _c_text_and_hash(value) == (repr(value), value.hash_code())


@pytest.mark.parametrize("enum_type", [Met, CV, Ctrl, UserType, CustomDataConfig, Result])
def test_enumerations_agree_with_the_c_library(enum_type) -> None:  # type: ignore[no-untyped-def]
    from tavrix import _capi as C

    lib = C.lib()
    prefix = f"TAVRIX{enum_type.__name__}"
    values = getattr(lib, f"{prefix}_values")
    values.restype = ctypes.POINTER(ctypes.c_int)
    name = getattr(lib, f"{prefix}_name")
    name.restype = ctypes.c_char_p
    count = ctypes.c_size_t()
    codes = values(ctypes.byref(count))
    constants = [codes[i] for i in range(count.value)]
    assert constants == [c.value for c in enum_type]
    assert [name(c).decode() for c in constants] == [c.name for c in enum_type]
    assert [getattr(lib, f"{prefix}_ordinal")(c) for c in constants] == [c.ordinal for c in enum_type]
