// The reply to an order, in the message model alone. This unit includes the model's installed
// header and nothing else: the header brings the JSON library whole, as its bodies need it.
#include "core/tolvex.h"

/// Gives `reply` a MessagePack body that acknowledges the order in the JSON body of `order`.
/// Returns the library's code; an order without "order" throws the JSON library's out_of_range.
solClient_returnCode_t acknowledge(const Tolvex& order, Tolvex& reply) {
    const nlohmann::json body = order.getJsonBody();
    return reply.setMsgpackBody({{"order", body.at("order")}, {"accepted", true}});
}
