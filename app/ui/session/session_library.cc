#include "app/ui/session/session_library.h"

namespace tvl {

SessionLibrary& sessionLibrary() {
  static SessionLibrary calls;
  return calls;
}

}  // namespace tvl
