// The parameters and texts of the phone's writing operations: starting a
// conversation, sending into one, stopping its turn. The operations
// themselves are members of Client (client.h) and live in turns.cpp.
//
// Thread safety: pure functions and constants.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string_view>

#include "base/error.h"
#include "codex/trust.h"

namespace pellio::codex {

// Answers of the writing operations.
inline constexpr std::string_view kTextLength = "请输入 1 到 4000 个字符";
inline constexpr std::string_view kTextMissing = "请输入消息";
inline constexpr std::string_view kBusy = "会话正在运行，请稍后再发送";
inline constexpr std::string_view kTurnEnded = "该任务已结束或由其他客户端发起，请刷新会话";
inline constexpr std::string_view kDesktopOff =
    "请用当前登录的 Windows 账号打开Pellio连接器，输入 2 并按回车开启桌面任务，再重新打开会话";
inline constexpr std::string_view kDesktopFolder =
    "无法打开Pellio桌面任务目录，请检查电脑用户缓存目录权限";
inline constexpr std::string_view kProjectGone = "这个文件夹已不可用，请重新选择已授权的项目";
inline constexpr std::string_view kDirectFolder = "无法打开直接聊天，请检查电脑上Pellio的配置目录";
inline constexpr std::string_view kArchived = "归档会话仅供浏览，请先在电脑上恢复会话";
inline constexpr std::string_view kGrantChanged = "项目目录或 Codex 信任状态已变化，请重新打开会话";
// Problems of a started or resumed conversation.
inline constexpr std::string_view kOtherDirectory =
    "恢复后的项目与原会话不一致，请在电脑上确认项目目录";
inline constexpr std::string_view kNoLocalDesktop =
    "当前 Codex 未提供可核实的 Windows 本机环境，请更新 Codex CLI 并检查沙箱设置";
inline constexpr std::string_view kNotAsking =
    "Codex 未使用本人按需审批，已取消发送。请检查电脑端审批设置";
inline constexpr std::string_view kUnconfined =
    "Codex 未能限制文件或网络权限，已取消发送。请检查电脑端沙箱设置";
inline constexpr std::string_view kOtherRoots =
    "旧会话还带有其他工作目录，请更新电脑上的 Codex CLI 后重试";

// "附件尚未传完或已过期，请重新选择文件"
const Error& errAttachmentMissing();

// The instruction every turn on the desktop carries.
inline constexpr std::string_view kDesktopInstruction =
    "当前为Pellio Windows 桌面会话，连接器在用户登录的电脑上运行。仅按用户明确请求操作相应应用。"
    "普通沙箱与交互桌面隔离，能找到进程不代表能看到窗口。若确需查看或操作可见窗口，请使用 Codex "
    "单次命令审批，明确说明目标窗口、所需信息和操作，等待用户核对。使用范围最小、可读的命令，不申请"
    "永久许可。若被拒绝或系统策略限制，停止相关操作。不要读取凭据、后台数据库或其他窗口，不主动发送"
    "消息。只报告实际看到的结果。如遇锁屏、登录页或无法访问，请明确说明。";

// The parameters "thread/start" and "thread/resume" share: the
// conversation's directory as its only root, approvals asked of the user,
// no network, nothing writable beyond the directory. The two pseudo-projects
// get the read-only sandbox.
json::object threadOptions(const pseudoDirs& dirs, std::string_view cwd);

// How a turn is confined.
enum class turnKind {
  kWorkspace,  // writes inside its directory, asks before anything else
  kChatOnly,   // read-only, no environment: chat only
  kDesktop,    // read-only, told that it acts on the user's desktop
};
// The parameters of "turn/start".
json::object turnParams(std::string_view thread, std::string_view cwd, json::array input,
                        std::string_view reviewer, turnKind kind);

}  // namespace pellio::codex
