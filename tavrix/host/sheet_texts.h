#pragma once

// Every text the adapter puts into the platform's scanning sheet, in one place (UTF-8). The
// lock's users read these exactly as written; the host application never composes them.

#include <string_view>

namespace tavrix::sheet {

// Shown when a scan opens.
inline constexpr std::string_view kInvitation = "请将 iPhone 靠近设备";
// Followed by the lock's identity in unsigned decimal.
inline constexpr std::string_view kDiscovered = "检测到设备，ID = ";
// "充电中（" level "%）" while the lock charges.
inline constexpr std::string_view kCharging = "充电中（";
inline constexpr std::string_view kPercentEnd = "%）";

// Operation words: the control and custom-data texts start with one of them.
inline constexpr std::string_view kLockWord = "关锁";
inline constexpr std::string_view kUnlockWord = "开锁";
inline constexpr std::string_view kWriteWord = "写数据";
inline constexpr std::string_view kReadWord = "读数据";
// Endings after an operation word: word "成功", word "失败", word "中（" progress "%）".
inline constexpr std::string_view kSucceeded = "成功";
inline constexpr std::string_view kFailed = "失败";
inline constexpr std::string_view kUnderWay = "中（";

// Error texts a scan ends with.
inline constexpr std::string_view kUnauthorized = "验证失败";
inline constexpr std::string_view kChargeFailed = "充电失败";
inline constexpr std::string_view kKeySet = "设置密码成功";
inline constexpr std::string_view kKeyFailed = "设置密码失败";
inline constexpr std::string_view kConnectionFailed = "NFC 连接失败";
inline constexpr std::string_view kNotNfcA = "不是 NFC-A 标签";
inline constexpr std::string_view kTagLost = "NFC 标签丢失";

}  // namespace tavrix::sheet
