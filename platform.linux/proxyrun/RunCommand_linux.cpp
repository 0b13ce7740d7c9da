/*
 * Collects a program path and its arguments in a Task and starts them through sysbase::Spawn. The
 * setters return the object so calls can be chained; launch() writes the new pid into the Task
 * before the callback sees it.
 */
#include "Logger.h"
#include "ProxyRun.h"
#include "Util_SysInfo.h"
#include "sysbase/Spawn.h"

namespace PROXYRUN {

using _Util::Logger;

RunCommand::RunCommand(const char* launchPath) { setRun(launchPath); }

RunCommand::Task* RunCommand::_task() {
    if (!m_task) m_task = std::make_unique<Task>();
    return m_task.get();
}

RunCommand& RunCommand::setRun(const char* path) {
    if (path && *path) _task()->path = path;
    return *this;
}

RunCommand& RunCommand::setArgs(const std::vector<std::string>& args) {
    _task()->args = args;
    return *this;
}

bool RunCommand::launch(const Callback& callback) {
    // No setter has stored anything yet. With arguments but no path, start() fails with ENOENT
    // instead.
    if (!m_task) return false;
    // The variables the launcher set for its children travel here, never through setenv.
    const sysbase::Spawn spawn{m_task->path, m_task->args, _Util::childEnvironment()};
    if (spawn.start(m_task->pid) != 0) {
        Logger::debug("launchAsync exception");
        return false;
    }
    return callback ? callback(*m_task) : true;
}

} // namespace PROXYRUN
