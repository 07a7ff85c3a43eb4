// The fixed texts of the result codes.
#include "tovrela.h"

extern "C" {

TOVRELA_API const char* tovrela_error_to_string(int code) {
  switch (code) {
    case HALVO_SUCCESS: return "Success";
    case HALVO_ERROR_INVALID_ARGUMENT: return "Invalid argument";
    case HALVO_ERROR_NOT_INITIALIZED: return "Not initialized";
    case HALVO_ERROR_ALREADY_INITIALIZED: return "Already initialized";
    case HALVO_ERROR_NOT_IN_CHANNEL: return "Not in channel";
    case HALVO_ERROR_ALREADY_IN_CHANNEL: return "Already in channel";
    case HALVO_ERROR_INVALID_STATE: return "Invalid state";
    case HALVO_ERROR_PERMISSION_DENIED: return "Permission denied";
    case HALVO_ERROR_ROOM_FULL: return "Room is full";
    case HALVO_ERROR_NETWORK: return "Network error";
    case HALVO_ERROR_CONNECTION_LOST: return "Connection lost";
    case HALVO_ERROR_CONNECTION_TIMEOUT: return "Connection timeout";
    case HALVO_ERROR_SIGNALING: return "Signaling error";
    case HALVO_ERROR_CONNECTION_FAILED: return "Connection failed";
    case HALVO_ERROR_DATA_CHANNEL_BUFFER_FULL: return "Data channel send buffer full";
    case HALVO_ERROR_CAMERA_NOT_FOUND: return "Camera not found";
    case HALVO_ERROR_CAMERA_ACCESS_DENIED: return "Camera access denied";
    case HALVO_ERROR_MICROPHONE_NOT_FOUND: return "Microphone not found";
    case HALVO_ERROR_MICROPHONE_ACCESS_DENIED: return "Microphone access denied";
    case HALVO_ERROR_ENCODER: return "Encoder error";
    case HALVO_ERROR_SPEAKER_NOT_FOUND: return "Speaker not found";
    case HALVO_ERROR_SPEAKER_MUTED_BY_SYSTEM: return "Speaker is muted by the system";
    case HALVO_ERROR_MICROPHONE_MUTED_BY_SYSTEM: return "Microphone is muted by the system";
    case HALVO_ERROR_INVALID_TOKEN: return "Invalid token";
    case HALVO_ERROR_TOKEN_EXPIRED: return "Token expired";
    case HALVO_ERROR_INSTALL_ID_IN_USE:
      return "Install id already in use (set it before any playback, publishing or config fetch)";
    case HALVO_ERROR_INSTALL_ID_NOT_SAVED: return "Install id could not be saved";
    case HALVO_ERROR_INTERNAL: return "Internal error";
    case HALVO_ERROR_NOT_SUPPORTED: return "Not supported";
    default: return "Unknown error";
  }
}

}  // extern "C"
