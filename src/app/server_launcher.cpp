// Local web service launcher (the service is not built yet).
#include "app/server_launcher.h"

namespace talvo {

int startLocalService(int, FILE*) { return kServiceUnavailable; }

}  // namespace talvo
