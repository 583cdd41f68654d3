// ClientEdit: "client-EditData", the form that a server hands the user to edit
// and takes back. Static; runs on the dispatch thread and waits for the user's editor.
#pragma once

class Error;
class Rpc;

class ClientEdit {
public:
    // The form goes into a private temporary file, the user's editor runs on it, and the edited
    // text goes back to the server (its "confirm", or its "decline" when editing failed).
    static void EditData(Rpc* rpc, Error* e);
};
