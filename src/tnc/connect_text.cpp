/*
 * Builds the greeting for a connecting station: an identifier line, then tnc.ct from the station
 * directory line by line, or a default pointing to the PMS and node aliases when that file is
 * missing, ending with a '>' prompt.
 */
#include "tnc/connect_text.h"

#include <fstream>

namespace korvax::ax25 {

std::string build_connect_text(const std::string& home, const StationCalls& calls) {
    std::string text = std::string("[KORVAX-") + kVersionText + "-BFHM$]\r";
    std::ifstream file(home + "tnc.ct", std::ios::binary);
    if (!file) {
        text += "If I don't reply soon, please reconnect to my PMS at " +
                field_to_text(calls.my_pms_alias) + "\ror my VodadIraz at " +
                field_to_text(calls.my_node_alias) + "\r>";
        return text;
    }
    std::string line;
    while (std::getline(file, line)) {
        // Lines end with CR LF on disk; on the air each ends with a CR.
        if (const auto eof = line.find('\x1a'); eof != std::string::npos) {
            line.resize(eof);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) text += line.substr(0, 256) + "\r";
            break;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        text += line.substr(0, 256) + "\r";
    }
    text += ">";
    return text;
}

}  // namespace korvax::ax25
