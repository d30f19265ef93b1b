// Must not build: the model speaks its own types and can not see the wire contract.
#include "model/Traffic.h"
#include "wire/ProviderProtocol.h"

int ModelSeesTheWire() {
    return static_cast<int>(sizeof(vq::proto::Request));
}
