#include "vault/operation_gate.hpp"

namespace vornik::vault {

OperationGate& profile_operation_gate() {
    static OperationGate gate(1);
    return gate;
}

}  // namespace vornik::vault
