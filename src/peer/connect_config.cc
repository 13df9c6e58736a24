#include "peer/connect_config.h"

namespace zetrel::peer {

ConnectConfig ConnectConfig::make(std::string endpoint, std::string db_name) {
  ConnectConfig c;
  c.endpoints.push_back(std::move(endpoint));
  c.db_name = std::move(db_name);
  return c;
}

ConnectConfig& ConnectConfig::with_storage(std::shared_ptr<const PeerStorage> s) {
  storage = std::move(s);
  cache_metrics.reset();
  return *this;
}

}  // namespace zetrel::peer
