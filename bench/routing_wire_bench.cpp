// What believing one routing reply costs: a typical RC_RESPONSE_V1 to a turn send that
// was answered, with its five-receipt chain (consent grant, authorisation, dispatch
// intent, dispatch, terminal), checked against the reply schema and then hashed and
// linked receipt by receipt. The schema check alone is measured too, as the part that
// compares with a general JSON Schema validator (routing_ajv_bench runs Ajv on the very
// same document: `routing_wire_bench --dump-document` hands it over).

#include <cstring>
#include <iostream>

#include <benchmark/benchmark.h>

#include "manor_client/routing_receipts.hpp"
#include "manor_client/routing_wire.hpp"
#include "platform/json_full.hpp"
#include "routing_wire/receipt_kit.hpp"

namespace {

const selka::test::RoutingExchange& exchange() {
    static const selka::test::RoutingExchange answered = [] {
        auto built = selka::test::send_turn_exchange(selka::test::SendOutcome::Answer);
        if (built.reply["receipts"].size() != 5 ||
            !selka::validate_routing_response(built.request, built.reply))
            std::abort();
        return built;
    }();
    return answered;
}

void BM_ValidateRoutingResponseWithFiveReceiptChain(benchmark::State& state) {
    const auto& answered = exchange();
    for (auto _ : state)
        benchmark::DoNotOptimize(selka::validate_routing_response(answered.request, answered.reply));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateRoutingResponseWithFiveReceiptChain);

void BM_SchemaCheckOfTheReplyOnly(benchmark::State& state) {
    const auto& answered = exchange();
    for (auto _ : state)
        benchmark::DoNotOptimize(selka::validate_against_schema("RC_RESPONSE_V1", answered.reply));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SchemaCheckOfTheReplyOnly);

void BM_ReceiptChainOnly(benchmark::State& state) {
    const auto& answered = exchange();
    for (auto _ : state)
        benchmark::DoNotOptimize(selka::verify_receipt_chain(answered.request, answered.reply));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiptChainOnly);

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--dump-document") == 0) {
        const nlohmann::json document = {
            {"adapter", nlohmann::json::parse(selka::routing_adapter_schema_text())},
            {"send", nlohmann::json::parse(selka::route_send_receipts_schema_text())},
            {"request", exchange().request},
            {"reply", exchange().reply},
        };
        std::cout << document.dump() << '\n';
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
