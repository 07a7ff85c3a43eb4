// Whether this process is the host instance ("--host" or "--unattended"). Set by the entry before
// any other thread starts; read from any thread.
#ifndef APP_CORE_APP_MODE_H_
#define APP_CORE_APP_MODE_H_

namespace tvl {

bool isHostMode();
void setHostMode(bool host_mode);

}  // namespace tvl

#endif  // APP_CORE_APP_MODE_H_
