"""TAVRIX from Python: battery-less NFC locks through libtavrix.so.

The value types and enumerations are pure Python; everything else calls the C library, which is
loaded on first use (see ``load_library``).
"""

from tavrix import device_manager
from tavrix._library import ENV_VAR as LIBRARY_ENV_VAR
from tavrix._library import library_path, load_library
from tavrix.enums import CV, Ctrl, CustomDataConfig, KitEnum, Met, Result, UserType
from tavrix.errors import (
    InvalidArgumentError,
    LibraryNotFoundError,
    OperationCancelledError,
    TavrixError,
)
from tavrix.host import (
    IOSNFCHelper,
    LibnfcReader,
    ReaderPlatform,
    ScanStart,
    ScanStatus,
    byte_array_to_ns_data,
    platform_get_current_timestamp,
    platform_get_name,
)
from tavrix.outcome import Outcome
from tavrix.pcsc import PcscReader
from tavrix.sim import Detection, EndedBy, ScanEnd, SimulatedLock, SimulatedReader
from tavrix.tag import HostTag, NFCTag
from tavrix.tasks import (
    CallFunctionTask,
    CommonTask,
    ControlTask,
    GetLogTask,
    GetVersionTask,
    HostTask,
    SetKeyTask,
    SetParametersTask,
)
from tavrix.values import (
    ChargeLevel,
    ControlProgress,
    Device,
    DeviceInfo,
    DeviceLog,
    Parameters,
)
from tavrix.workflow import NFCHelper

DeviceManager = device_manager

__all__ = [
    "CV",
    "CallFunctionTask",
    "ChargeLevel",
    "CommonTask",
    "ControlProgress",
    "ControlTask",
    "Ctrl",
    "CustomDataConfig",
    "Detection",
    "Device",
    "DeviceInfo",
    "DeviceLog",
    "DeviceManager",
    "EndedBy",
    "GetLogTask",
    "GetVersionTask",
    "HostTag",
    "HostTask",
    "IOSNFCHelper",
    "InvalidArgumentError",
    "KitEnum",
    "LIBRARY_ENV_VAR",
    "LibnfcReader",
    "LibraryNotFoundError",
    "Met",
    "NFCHelper",
    "NFCTag",
    "OperationCancelledError",
    "Outcome",
    "PcscReader",
    "Parameters",
    "ReaderPlatform",
    "Result",
    "ScanEnd",
    "ScanStart",
    "ScanStatus",
    "SetKeyTask",
    "SetParametersTask",
    "SimulatedLock",
    "SimulatedReader",
    "TavrixError",
    "UserType",
    "byte_array_to_ns_data",
    "device_manager",
    "library_path",
    "load_library",
    "platform_get_current_timestamp",
    "platform_get_name",
]
