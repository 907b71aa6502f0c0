// The two JSON Schema documents of the routing wire, carried in the client and never
// read from disk. Nothing depends on the order of "$defs" or of "properties"; the
// texts are what the Manor's documents of the same "$id" say, member for member.

#include "manor_client/routing_wire.hpp"

namespace selka {
namespace {

// Holds the two JSON Schema texts that describe routing messages and receipts, and hands them out
// as string views through the two functions at the end. The adapter text covers requests, the
// response and receipts. For four of the receipts it holds only a "$ref" to the "$id" of the
// second text. The second text refers only to its own "$defs", so it can be loaded alone, while
// the first resolves fully only in a validator that knows both. Nothing is parsed or checked here,
// so a slip in the JSON still compiles and first shows when a caller loads the text.
constexpr std::string_view kRoutingAdapterSchema = R"schema(
{
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:ormin:selka:vireo-manor-routing-consent-adapter:v1.2",
  "title": "SELKA_VIREO_MANOR_ROUTING_CONSENT_ADAPTER_V1_2",
  "$defs": {
    "sha256": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
    "id": {"type": "string", "minLength": 1, "maxLength": 256},
    "brain": {"enum": ["QIM", "SONNET_5_5"]},
    "route": {
      "type": "object",
      "properties": {
        "brain": {"$ref": "#/$defs/brain"},
        "provider": {"$ref": "#/$defs/id"},
        "model_id": {"$ref": "#/$defs/id"},
        "route_generation": {"$ref": "#/$defs/id"}
      },
      "required": ["brain", "provider", "model_id", "route_generation"],
      "additionalProperties": false
    },
    "requestBase": {
      "type": "object",
      "properties": {
        "schema": {"type": "string"},
        "request_id": {"$ref": "#/$defs/id"},
        "selka_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"}
      },
      "required": ["schema", "request_id", "selka_person_id", "sent_at_utc"]
    },
    "decisionContext": {
      "type": "object",
      "properties": {
        "version": {"const": 1},
        "scope": {"enum": ["ONCE", "THIS_SESSION", "FOREVER"]},
        "source": {"enum": ["TURN_OVERRIDE", "SESSION_STATE", "OWNER_STORE"]},
        "route": {"$ref": "#/$defs/route"},
        "session_generation": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "consent_record_id": {"$ref": "#/$defs/id"},
        "consent_record_sha256": {"$ref": "#/$defs/sha256"},
        "owner_store_generation": {"type": ["integer", "null"], "minimum": 0}
      },
      "required": ["version", "scope", "source", "route", "consent_record_id", "consent_record_sha256"],
      "additionalProperties": false,
      "allOf": [
        {
          "if": {"properties": {"scope": {"const": "ONCE"}}, "required": ["scope"]},
          "then": {
            "properties": {
              "source": {"const": "TURN_OVERRIDE"},
              "session_generation": {"type": "null"},
              "owner_store_generation": {"type": "null"}
            }
          }
        },
        {
          "if": {"properties": {"scope": {"const": "THIS_SESSION"}}, "required": ["scope"]},
          "then": {
            "required": ["session_generation"],
            "properties": {
              "source": {"const": "SESSION_STATE"},
              "session_generation": {"$ref": "#/$defs/id"},
              "owner_store_generation": {"type": "null"}
            }
          }
        },
        {
          "if": {"properties": {"scope": {"const": "FOREVER"}}, "required": ["scope"]},
          "then": {
            "required": ["owner_store_generation"],
            "properties": {
              "source": {"const": "OWNER_STORE"},
              "session_generation": {"type": "null"},
              "owner_store_generation": {"type": "integer", "minimum": 0}
            }
          }
        }
      ]
    },
    "RC_GET_STATE_V1": {
      "type": "object",
      "properties": {
        "schema": {"const": "RC_GET_STATE_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "selka_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"}
      },
      "required": ["schema", "request_id", "selka_person_id", "sent_at_utc"],
      "additionalProperties": false
    },
    "RC_SET_CONSENT_V1": {
      "type": "object",
      "properties": {
        "schema": {"const": "RC_SET_CONSENT_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "selka_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "route": {"$ref": "#/$defs/route"},
        "scope": {"enum": ["THIS_SESSION", "FOREVER"]},
        "session_generation": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "owner_store_generation": {"type": ["integer", "null"], "minimum": 0},
        "consent_record_id": {"$ref": "#/$defs/id"},
        "consent_record_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "schema",
        "request_id",
        "selka_person_id",
        "sent_at_utc",
        "route",
        "scope",
        "session_generation",
        "owner_store_generation",
        "consent_record_id",
        "consent_record_sha256"
      ],
      "additionalProperties": false,
      "allOf": [
        {
          "if": {"properties": {"scope": {"const": "THIS_SESSION"}}, "required": ["scope"]},
          "then": {
            "properties": {
              "session_generation": {"$ref": "#/$defs/id"},
              "owner_store_generation": {"type": "null"}
            }
          }
        },
        {
          "if": {"properties": {"scope": {"const": "FOREVER"}}, "required": ["scope"]},
          "then": {
            "properties": {
              "session_generation": {"type": "null"},
              "owner_store_generation": {"type": "integer", "minimum": 0}
            }
          }
        }
      ]
    },
    "RC_REVOKE_CONSENT_V1": {
      "type": "object",
      "properties": {
        "schema": {"const": "RC_REVOKE_CONSENT_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "selka_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "route": {"$ref": "#/$defs/route"},
        "revoked_scope": {"enum": ["THIS_SESSION", "FOREVER"]},
        "consent_record_id": {"$ref": "#/$defs/id"},
        "consent_record_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "schema",
        "request_id",
        "selka_person_id",
        "sent_at_utc",
        "route",
        "revoked_scope",
        "consent_record_id",
        "consent_record_sha256"
      ],
      "additionalProperties": false
    },
    "RC_SEND_TURN_V1": {
      "type": "object",
      "properties": {
        "schema": {"const": "RC_SEND_TURN_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "selka_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "turn_id": {"$ref": "#/$defs/id"},
        "thread_id": {"$ref": "#/$defs/id"},
        "client_message_id": {"$ref": "#/$defs/id"},
        "payload": {"type": "string"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "expected_route": {"$ref": "#/$defs/route"},
        "expected_lease_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "decision_context": {"$ref": "#/$defs/decisionContext"}
      },
      "required": [
        "schema",
        "request_id",
        "selka_person_id",
        "sent_at_utc",
        "turn_id",
        "thread_id",
        "client_message_id",
        "payload",
        "payload_sha256",
        "expected_route",
        "expected_lease_id",
        "decision_context"
      ],
      "additionalProperties": false
    },
    "RC_ROTATE_BRAIN_V1": {
      "type": "object",
      "properties": {
        "schema": {"const": "RC_ROTATE_BRAIN_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "selka_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "target_brain": {"$ref": "#/$defs/brain"},
        "expected_active_brain": {"$ref": "#/$defs/brain"},
        "expected_lease_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "rotate_request_id": {"$ref": "#/$defs/id"}
      },
      "required": [
        "schema",
        "request_id",
        "selka_person_id",
        "sent_at_utc",
        "target_brain",
        "expected_active_brain",
        "expected_lease_id",
        "rotate_request_id"
      ],
      "additionalProperties": false
    },
    "RC_END_SESSION_V1": {
      "type": "object",
      "properties": {
        "schema": {"const": "RC_END_SESSION_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "selka_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "session_generation": {"$ref": "#/$defs/id"},
        "reason": {"enum": ["END_SESSION", "APP_CLOSE", "COLD_STOP", "RESTORE"]}
      },
      "required": ["schema", "request_id", "selka_person_id", "sent_at_utc", "session_generation", "reason"],
      "additionalProperties": false
    },
    "RC_TURN_STATUS_V1": {
      "type": "object",
      "properties": {
        "schema": {"const": "RC_TURN_STATUS_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "selka_person_id": {"$ref": "#/$defs/id"},
        "sent_at_utc": {"type": "string", "format": "date-time"},
        "turn_id": {"$ref": "#/$defs/id"},
        "payload_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": ["schema", "request_id", "selka_person_id", "sent_at_utc", "turn_id", "payload_sha256"],
      "additionalProperties": false
    },
    "leaseState": {
      "type": "object",
      "properties": {
        "state": {
          "enum": ["NONE", "ACTIVE", "ROTATION_DEFERRED", "SESSION_EXHAUSTED_WAIT", "STOPPED", "HOLD"]
        },
        "lease_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "started_at_utc": {"type": ["string", "null"], "format": "date-time"},
        "deadline_at_utc": {"type": ["string", "null"], "format": "date-time"}
      },
      "required": ["state", "lease_id", "started_at_utc", "deadline_at_utc"],
      "additionalProperties": false
    },
    "manorState": {
      "type": "object",
      "properties": {
        "active_route": {"$ref": "#/$defs/route"},
        "lease": {"$ref": "#/$defs/leaseState"},
        "target_brain": {"$ref": "#/$defs/brain"},
        "target_available": {"type": "boolean"},
        "guard_state": {"enum": ["LIVE", "HOLD", "UNAVAILABLE"]},
        "flash_state": {"const": "OFF"},
        "hands_state": {"enum": ["CLOSED", "OPEN"]},
        "model_id_verified": {"type": "boolean"}
      },
      "required": [
        "active_route",
        "lease",
        "target_brain",
        "target_available",
        "guard_state",
        "flash_state",
        "hands_state",
        "model_id_verified"
      ],
      "additionalProperties": false
    },
    "failure": {
      "type": "object",
      "properties": {
        "code": {
          "enum": [
            "MANOR_UNAVAILABLE",
            "MANOR_HOLD",
            "STOPPED",
            "CONSENT_INVALID",
            "CONSENT_STALE",
            "ROUTE_STALE",
            "ROUTE_CLOSED",
            "MODEL_CHANGED",
            "TURN_ID_REUSE_MISMATCH",
            "GUARD_REFUSED",
            "PRIVATE_CLASS_REFUSED",
            "PROVIDER_REFUSED",
            "PROVIDER_TIMEOUT",
            "PROVIDER_5XX",
            "PROVIDER_RATE_LIMITED",
            "PROVIDER_AUTH_FAILED",
            "PROVIDER_UNAVAILABLE",
            "PROVIDER_SESSION_EXHAUSTED",
            "PROVIDER_RESPONSE_INVALID",
            "TARGET_UNAVAILABLE",
            "CONTINUITY_HOLD",
            "UNKNOWN_ROUTING_FAILURE",
            "DISPATCH_OUTCOME_UNKNOWN",
            "REPLY_COMMIT_FAILED"
          ]
        },
        "cloud_bytes_sent": {"type": ["boolean", "null"]},
        "provider_code": {"type": ["string", "null"]},
        "safe_detail": {"type": ["string", "null"]}
      },
      "required": ["code", "cloud_bytes_sent"],
      "additionalProperties": false,
      "allOf": [
        {
          "if": {"properties": {"code": {"const": "DISPATCH_OUTCOME_UNKNOWN"}}, "required": ["code"]},
          "then": {"properties": {"cloud_bytes_sent": {"type": "null"}}}
        },
        {
          "if": {"properties": {"code": {"const": "REPLY_COMMIT_FAILED"}}, "required": ["code"]},
          "then": {"properties": {"cloud_bytes_sent": {"const": true}}}
        },
        {
          "if": {
            "properties": {
              "code": {
                "enum": [
                  "MANOR_UNAVAILABLE",
                  "MANOR_HOLD",
                  "STOPPED",
                  "CONSENT_INVALID",
                  "CONSENT_STALE",
                  "ROUTE_STALE",
                  "ROUTE_CLOSED",
                  "MODEL_CHANGED",
                  "TURN_ID_REUSE_MISMATCH",
                  "GUARD_REFUSED",
                  "PRIVATE_CLASS_REFUSED",
                  "PROVIDER_REFUSED",
                  "PROVIDER_TIMEOUT",
                  "PROVIDER_5XX",
                  "PROVIDER_RATE_LIMITED",
                  "PROVIDER_AUTH_FAILED",
                  "PROVIDER_UNAVAILABLE",
                  "PROVIDER_SESSION_EXHAUSTED",
                  "PROVIDER_RESPONSE_INVALID",
                  "TARGET_UNAVAILABLE",
                  "CONTINUITY_HOLD",
                  "UNKNOWN_ROUTING_FAILURE"
                ]
              }
            },
            "required": ["code"]
          },
          "then": {"properties": {"cloud_bytes_sent": {"type": "boolean"}}}
        }
      ]
    },
    "receiptEnvelope": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"type": "string"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "receipt_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256"
      ],
      "additionalProperties": false
    },
    "ROUTE_CONSENT_GRANTED_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_CONSENT_GRANTED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"$ref": "#/$defs/route"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "scope": {"enum": ["ONCE", "THIS_SESSION", "FOREVER"]},
        "consent_record_id": {"$ref": "#/$defs/id"},
        "consent_record_sha256": {"$ref": "#/$defs/sha256"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "route",
        "scope",
        "consent_record_id",
        "consent_record_sha256"
      ],
      "additionalProperties": false,
      "allOf": [
        {
          "if": {"properties": {"scope": {"const": "ONCE"}}, "required": ["scope"]},
          "then": {"required": ["turn_id"], "properties": {"turn_id": {"$ref": "#/$defs/id"}}}
        }
      ]
    },
    "ROUTE_CONSENT_REVOKED_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_CONSENT_REVOKED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"$ref": "#/$defs/route"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "revoked_scope": {"enum": ["THIS_SESSION", "FOREVER"]},
        "consent_record_id": {"$ref": "#/$defs/id"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "route",
        "revoked_scope",
        "consent_record_id"
      ],
      "additionalProperties": false
    },
    "ROUTE_SEND_AUTHORIZED_V1": {
      "$ref": "urn:ormin:selka:route-send-receipts:v1.2#/$defs/ROUTE_SEND_AUTHORIZED_V1"
    },
    "ROUTE_SEND_BLOCKED_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_SEND_BLOCKED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "reason": {
          "enum": [
            "CONSENT_REQUIRED",
            "CONSENT_WRITE_FAILED",
            "CONSENT_REVOKED",
            "CONSENT_STALE",
            "ONCE_ALREADY_CONSUMED",
            "ROUTE_CLOSED",
            "ROUTE_CHANGED",
            "MODEL_CHANGED",
            "MANOR_HOLD",
            "GUARD_REFUSED",
            "PRIVATE_CLASS_REFUSED",
            "STOPPED",
            "NO_BRAIN_AVAILABLE",
            "TARGET_UNAVAILABLE"
          ]
        },
        "cloud_bytes_sent": {"const": false}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "turn_id",
        "route",
        "reason",
        "cloud_bytes_sent"
      ],
      "additionalProperties": false
    },
    "ROUTE_DISPATCH_INTENT_V1": {
      "$ref": "urn:ormin:selka:route-send-receipts:v1.2#/$defs/ROUTE_DISPATCH_INTENT_V1"
    },
    "ROUTE_DISPATCH_V1": {"$ref": "urn:ormin:selka:route-send-receipts:v1.2#/$defs/ROUTE_DISPATCH_V1"},
    "ROUTE_TURN_TERMINAL_V1": {
      "$ref": "urn:ormin:selka:route-send-receipts:v1.2#/$defs/ROUTE_TURN_TERMINAL_V1"
    },
    "BRAIN_LEASE_START_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_LEASE_START_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "lease_id": {"$ref": "#/$defs/id"},
        "brain": {"$ref": "#/$defs/brain"},
        "first_turn_id": {"$ref": "#/$defs/id"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "lease_id",
        "brain",
        "first_turn_id"
      ],
      "additionalProperties": false
    },
    "BRAIN_LEASE_END_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_LEASE_END_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "lease_id": {"$ref": "#/$defs/id"},
        "brain": {"$ref": "#/$defs/brain"},
        "reason": {"enum": ["SESSION_EXHAUSTED", "LEASE_7D_EXPIRED", "OWNER_REQUESTED"]}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "lease_id",
        "brain",
        "reason"
      ],
      "additionalProperties": false
    },
    "BRAIN_HANDOFF_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_HANDOFF_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "handoff_id": {"$ref": "#/$defs/id"},
        "generation": {"type": "integer", "minimum": 1},
        "from_brain": {"$ref": "#/$defs/brain"},
        "to_brain": {"$ref": "#/$defs/brain"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "handoff_id",
        "generation",
        "from_brain",
        "to_brain"
      ],
      "additionalProperties": false
    },
    "BRAIN_ROTATION_DEFERRED_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_ROTATION_DEFERRED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "due_reason": {"const": "LEASE_7D_EXPIRED"},
        "target_status": {"const": "UNAVAILABLE"},
        "new_lease_started": {"const": false},
        "deadline_changed": {"const": false}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "due_reason",
        "target_status",
        "new_lease_started",
        "deadline_changed"
      ],
      "additionalProperties": false
    },
    "BRAIN_ROTATION_QUEUED_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "BRAIN_ROTATION_QUEUED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "due_reason": {"const": "LEASE_7D_EXPIRED"},
        "in_flight_turn_id": {"$ref": "#/$defs/id"},
        "lease_id": {"$ref": "#/$defs/id"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "due_reason",
        "in_flight_turn_id",
        "lease_id"
      ],
      "additionalProperties": false
    },
    "OWNER_ROTATE_REQUESTED_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "OWNER_ROTATE_REQUESTED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "rotate_request_id": {"$ref": "#/$defs/id"},
        "target_brain": {"$ref": "#/$defs/brain"},
        "queued": {"type": "boolean"}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "rotate_request_id",
        "target_brain",
        "queued"
      ],
      "additionalProperties": false
    },
    "SELKA_STOP_OBSERVED_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "SELKA_STOP_OBSERVED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "new_dispatch_allowed": {"const": false}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "new_dispatch_allowed"
      ],
      "additionalProperties": false
    },
    "SELKA_RESTORED_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "SELKA_RESTORED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {"type": "string", "format": "date-time"},
        "authority_effect": {"const": "NONE"},
        "turn_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "route": {"anyOf": [{"$ref": "#/$defs/route"}, {"type": "null"}]},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "resulting_state": {"enum": ["ACTIVE", "UNBOUND", "ROTATION_QUEUED"]},
        "session_consent_restored": {"const": false}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "resulting_state",
        "session_consent_restored"
      ],
      "additionalProperties": false
    },
    "receipt": {
      "oneOf": [
        {"$ref": "#/$defs/ROUTE_CONSENT_GRANTED_V1"},
        {"$ref": "#/$defs/ROUTE_CONSENT_REVOKED_V1"},
        {"$ref": "#/$defs/ROUTE_SEND_AUTHORIZED_V1"},
        {"$ref": "#/$defs/ROUTE_SEND_BLOCKED_V1"},
        {"$ref": "#/$defs/ROUTE_DISPATCH_INTENT_V1"},
        {"$ref": "#/$defs/ROUTE_DISPATCH_V1"},
        {"$ref": "#/$defs/ROUTE_TURN_TERMINAL_V1"},
        {"$ref": "#/$defs/BRAIN_LEASE_START_V1"},
        {"$ref": "#/$defs/BRAIN_LEASE_END_V1"},
        {"$ref": "#/$defs/BRAIN_HANDOFF_V1"},
        {"$ref": "#/$defs/BRAIN_ROTATION_DEFERRED_V1"},
        {"$ref": "#/$defs/BRAIN_ROTATION_QUEUED_V1"},
        {"$ref": "#/$defs/OWNER_ROTATE_REQUESTED_V1"},
        {"$ref": "#/$defs/SELKA_STOP_OBSERVED_V1"},
        {"$ref": "#/$defs/SELKA_RESTORED_V1"}
      ]
    },
    "RC_RESPONSE_V1": {
      "type": "object",
      "properties": {
        "schema": {"const": "RC_RESPONSE_V1"},
        "request_id": {"$ref": "#/$defs/id"},
        "status": {"enum": ["OK", "HELD", "BLOCKED", "FAILED_OPEN", "TERMINAL"]},
        "manor_state": {"$ref": "#/$defs/manorState"},
        "receipts": {"type": "array", "items": {"$ref": "#/$defs/receipt"}},
        "failure": {"anyOf": [{"$ref": "#/$defs/failure"}, {"type": "null"}]},
        "turn_result": {"type": ["object", "null"]}
      },
      "required": ["schema", "request_id", "status", "manor_state", "receipts"],
      "additionalProperties": false
    }
  },
  "oneOf": [
    {"$ref": "#/$defs/RC_GET_STATE_V1"},
    {"$ref": "#/$defs/RC_SET_CONSENT_V1"},
    {"$ref": "#/$defs/RC_REVOKE_CONSENT_V1"},
    {"$ref": "#/$defs/RC_SEND_TURN_V1"},
    {"$ref": "#/$defs/RC_ROTATE_BRAIN_V1"},
    {"$ref": "#/$defs/RC_END_SESSION_V1"},
    {"$ref": "#/$defs/RC_TURN_STATUS_V1"},
    {"$ref": "#/$defs/RC_RESPONSE_V1"},
    {"$ref": "#/$defs/receipt"}
  ]
}
)schema";

// "id", "sha256", "brain" and "route" are written out here again with the same content as in the
// adapter text, because the local references resolve inside this document. A change to one of them
// has to be made in both texts. Otherwise a route could be accepted in a request and then refused
// in the authorization receipt for that turn. The three scope names have a definition here but
// stand inline in several places in the adapter text, so a new scope means a search through both.
constexpr std::string_view kRouteSendReceiptsSchema = R"schema(
{
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "urn:ormin:selka:route-send-receipts:v1.2",
  "title": "SELKA_ROUTE_SEND_RECEIPTS_V1_2",
  "$defs": {
    "id": {"type": "string", "minLength": 1, "maxLength": 256},
    "sha256": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
    "brain": {"enum": ["QIM", "SONNET_5_5"]},
    "scope": {"enum": ["ONCE", "THIS_SESSION", "FOREVER"]},
    "route": {
      "type": "object",
      "properties": {
        "brain": {"$ref": "#/$defs/brain"},
        "provider": {"$ref": "#/$defs/id"},
        "model_id": {"$ref": "#/$defs/id"},
        "route_generation": {"$ref": "#/$defs/id"}
      },
      "required": ["brain", "provider", "model_id", "route_generation"],
      "additionalProperties": false
    },
    "ROUTE_SEND_AUTHORIZED_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_SEND_AUTHORIZED_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {
          "type": "string",
          "format": "date-time",
          "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$"
        },
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "scope_used": {"$ref": "#/$defs/scope"},
        "consent_receipt_id": {"$ref": "#/$defs/id"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "route_check_1": {"const": "PASS"},
        "route_check_2": {"const": "PASS"},
        "guard_result": {"const": "PASS"},
        "dispatch_allowed": {"const": true}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "turn_id",
        "route",
        "scope_used",
        "consent_receipt_id",
        "payload_sha256",
        "route_check_1",
        "route_check_2",
        "guard_result",
        "dispatch_allowed"
      ],
      "additionalProperties": false
    },
    "ROUTE_DISPATCH_INTENT_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_DISPATCH_INTENT_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {
          "type": "string",
          "format": "date-time",
          "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$"
        },
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "scope_used": {"$ref": "#/$defs/scope"},
        "authorization_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_attempt_id": {"$ref": "#/$defs/id"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "provider_request_sha256": {"$ref": "#/$defs/sha256"},
        "provider_request_bytes": {"type": "integer", "minimum": 1},
        "cloud_bytes_sent": {"const": false}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "turn_id",
        "route",
        "scope_used",
        "authorization_receipt_id",
        "dispatch_attempt_id",
        "payload_sha256",
        "provider_request_sha256",
        "provider_request_bytes",
        "cloud_bytes_sent"
      ],
      "additionalProperties": false
    },
    "ROUTE_DISPATCH_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_DISPATCH_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {
          "type": "string",
          "format": "date-time",
          "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$"
        },
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "scope_used": {"$ref": "#/$defs/scope"},
        "authorization_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_intent_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_attempt_id": {"$ref": "#/$defs/id"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "provider_request_sha256": {"$ref": "#/$defs/sha256"},
        "provider_request_bytes": {"type": "integer", "minimum": 1},
        "cloud_bytes_sent": {"const": true},
        "transport_result": {"const": "HANDED_OFF"},
        "provider_request_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "turn_id",
        "route",
        "scope_used",
        "authorization_receipt_id",
        "dispatch_intent_receipt_id",
        "dispatch_attempt_id",
        "payload_sha256",
        "provider_request_sha256",
        "provider_request_bytes",
        "cloud_bytes_sent",
        "transport_result",
        "provider_request_id"
      ],
      "additionalProperties": false
    },
    "ROUTE_TURN_TERMINAL_V1": {
      "type": "object",
      "properties": {
        "receipt_id": {"$ref": "#/$defs/id"},
        "receipt_type": {"const": "ROUTE_TURN_TERMINAL_V1"},
        "journal_seq": {"type": "integer", "minimum": 0},
        "occurred_at_utc": {
          "type": "string",
          "format": "date-time",
          "pattern": "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$"
        },
        "authority_effect": {"const": "NONE"},
        "turn_id": {"$ref": "#/$defs/id"},
        "route": {"$ref": "#/$defs/route"},
        "receipt_sha256": {"$ref": "#/$defs/sha256"},
        "scope_used": {"$ref": "#/$defs/scope"},
        "authorization_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_intent_receipt_id": {"$ref": "#/$defs/id"},
        "dispatch_receipt_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "dispatch_attempt_id": {"$ref": "#/$defs/id"},
        "payload_sha256": {"$ref": "#/$defs/sha256"},
        "terminal_class": {
          "enum": [
            "ANSWER",
            "REFUSED",
            "TIMEOUT",
            "PROVIDER_5XX",
            "RATE_LIMITED",
            "AUTH_FAILED",
            "PROVIDER_UNAVAILABLE",
            "SESSION_EXHAUSTED",
            "MALFORMED_RESPONSE",
            "REPLY_COMMIT_FAILED",
            "CANCELLED_BY_STOP",
            "DISPATCH_OUTCOME_UNKNOWN"
          ]
        },
        "reply_committed": {"type": "boolean"},
        "provider_code": {"type": ["string", "null"]},
        "provider_response_sha256": {"anyOf": [{"$ref": "#/$defs/sha256"}, {"type": "null"}]},
        "provider_observed_model_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]},
        "lease_changed": {"type": "boolean"},
        "lease_change_receipt_id": {"anyOf": [{"$ref": "#/$defs/id"}, {"type": "null"}]}
      },
      "required": [
        "receipt_id",
        "receipt_type",
        "journal_seq",
        "occurred_at_utc",
        "authority_effect",
        "receipt_sha256",
        "turn_id",
        "route",
        "scope_used",
        "authorization_receipt_id",
        "dispatch_intent_receipt_id",
        "dispatch_receipt_id",
        "dispatch_attempt_id",
        "payload_sha256",
        "terminal_class",
        "reply_committed",
        "provider_code",
        "provider_response_sha256",
        "provider_observed_model_id",
        "lease_changed",
        "lease_change_receipt_id"
      ],
      "additionalProperties": false,
      "allOf": [
        {
          "if": {"properties": {"terminal_class": {"const": "ANSWER"}}, "required": ["terminal_class"]},
          "then": {
            "properties": {
              "reply_committed": {"const": true},
              "dispatch_receipt_id": {"$ref": "#/$defs/id"},
              "provider_response_sha256": {"$ref": "#/$defs/sha256"}
            }
          }
        },
        {
          "if": {
            "properties": {"terminal_class": {"const": "SESSION_EXHAUSTED"}},
            "required": ["terminal_class"]
          },
          "then": {
            "properties": {
              "reply_committed": {"const": false},
              "dispatch_receipt_id": {"$ref": "#/$defs/id"},
              "lease_changed": {"const": true},
              "lease_change_receipt_id": {"$ref": "#/$defs/id"}
            }
          }
        },
        {
          "if": {
            "properties": {
              "terminal_class": {
                "enum": [
                  "REFUSED",
                  "PROVIDER_5XX",
                  "RATE_LIMITED",
                  "AUTH_FAILED",
                  "MALFORMED_RESPONSE",
                  "REPLY_COMMIT_FAILED"
                ]
              }
            },
            "required": ["terminal_class"]
          },
          "then": {"properties": {"dispatch_receipt_id": {"$ref": "#/$defs/id"}}}
        },
        {
          "if": {
            "properties": {
              "terminal_class": {
                "enum": [
                  "REFUSED",
                  "TIMEOUT",
                  "PROVIDER_5XX",
                  "RATE_LIMITED",
                  "AUTH_FAILED",
                  "PROVIDER_UNAVAILABLE",
                  "MALFORMED_RESPONSE",
                  "REPLY_COMMIT_FAILED",
                  "CANCELLED_BY_STOP",
                  "DISPATCH_OUTCOME_UNKNOWN"
                ]
              }
            },
            "required": ["terminal_class"]
          },
          "then": {
            "properties": {"lease_changed": {"const": false}, "lease_change_receipt_id": {"type": "null"}}
          }
        },
        {
          "if": {
            "properties": {"terminal_class": {"const": "REPLY_COMMIT_FAILED"}},
            "required": ["terminal_class"]
          },
          "then": {"properties": {"reply_committed": {"const": false}}}
        },
        {
          "if": {"properties": {"lease_changed": {"const": true}}, "required": ["lease_changed"]},
          "then": {"properties": {"lease_change_receipt_id": {"$ref": "#/$defs/id"}}}
        },
        {
          "if": {"properties": {"lease_changed": {"const": false}}, "required": ["lease_changed"]},
          "then": {"properties": {"lease_change_receipt_id": {"type": "null"}}}
        },
        {
          "if": {
            "properties": {"terminal_class": {"enum": ["DISPATCH_OUTCOME_UNKNOWN"]}},
            "required": ["terminal_class"]
          },
          "then": {
            "properties": {
              "dispatch_receipt_id": {"type": "null"},
              "provider_response_sha256": {"type": "null"},
              "provider_observed_model_id": {"type": "null"},
              "reply_committed": {"const": false}
            }
          }
        },
        {
          "if": {
            "properties": {
              "terminal_class": {"enum": ["TIMEOUT", "PROVIDER_UNAVAILABLE", "CANCELLED_BY_STOP"]}
            },
            "required": ["terminal_class"]
          },
          "then": {
            "properties": {
              "reply_committed": {"const": false},
              "provider_response_sha256": {"type": "null"},
              "provider_observed_model_id": {"type": "null"}
            }
          }
        },
        {
          "if": {
            "properties": {
              "terminal_class": {
                "enum": ["PROVIDER_5XX", "RATE_LIMITED", "AUTH_FAILED", "MALFORMED_RESPONSE"]
              }
            },
            "required": ["terminal_class"]
          },
          "then": {"properties": {"reply_committed": {"const": false}}}
        },
        {
          "if": {"properties": {"terminal_class": {"const": "REFUSED"}}, "required": ["terminal_class"]},
          "then": {"properties": {"reply_committed": {"const": false}}}
        }
      ]
    }
  },
  "oneOf": [
    {"$ref": "#/$defs/ROUTE_SEND_AUTHORIZED_V1"},
    {"$ref": "#/$defs/ROUTE_DISPATCH_INTENT_V1"},
    {"$ref": "#/$defs/ROUTE_DISPATCH_V1"},
    {"$ref": "#/$defs/ROUTE_TURN_TERMINAL_V1"}
  ]
}
)schema";

} // namespace

// Gives code outside this source file its only way to the adapter text, since the constant sits in
// an unnamed namespace. The view points into a string literal, so it stays valid for the whole run
// and the caller has nothing to free. To validate against it, load the text from
// route_send_receipts_schema_text() into the same validator under its "$id". Otherwise the four
// send receipts cannot be resolved, and a validator that fetches unknown references may try to
// look up the URN.
std::string_view routing_adapter_schema_text() noexcept {
    // Returning by value copies only a pointer and a length, not the text, so calling this
    // repeatedly costs next to nothing and cannot throw. Parsing is the costly part, so a caller
    // that validates often should keep the parsed schema.
    return kRoutingAdapterSchema;
}

// Returns the receipt text with the same lifetime as the adapter text. It can be used alone to
// check one of the four send receipts, or registered beside the adapter schema to complete it.
// Registering this one first suits validators that resolve references as soon as a schema is
// loaded.
std::string_view route_send_receipts_schema_text() noexcept {
    // The length was fixed at compile time by scanning the literal up to its first null character,
    // so a null placed inside the text would silently cut the view short at that point.
    return kRouteSendReceiptsSchema;
}

} // namespace selka
