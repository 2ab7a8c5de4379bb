// Echo of standard input turned off while a password is typed.
#pragma once

#include <termios.h>

#include <cstdio>

// Echo off with the line end still echoed; the saved mode comes back on
// restore() or when the owner goes. Failures print the system's error
// text after "tcsetattr".
class echo_off {
public:
    echo_off() = default;
    echo_off(const echo_off &) = delete;
    echo_off &operator=(const echo_off &) = delete;
    ~echo_off() { restore(); }

    // false when the mode cannot be changed
    bool start()
    {
        if (tcgetattr(0, &saved_) != 0) {
            perror("tcsetattr");
            return false;
        }
        struct termios t = saved_;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        t.c_lflag |= ECHONL;
        if (tcsetattr(0, TCSANOW, &t) != 0) {
            perror("tcsetattr");
            return false;
        }
        active_ = true;
        return true;
    }
    bool restore()
    {
        if (!active_)
            return true;
        active_ = false;
        if (tcsetattr(0, TCSANOW, &saved_) != 0) {
            perror("tcsetattr");
            return false;
        }
        return true;
    }

private:
    struct termios saved_ = {};
    bool active_ = false;
};
