/*
 * Holds the per-connection FTP state beyond login: transfer type, data port, passive and EPSV
 * flags, protection level, deflate parameters, and at most one data channel held through a
 * unique_ptr. ResetTransferState clears the login part first and then the transfer part, and Reset
 * runs it. NewDataChannel discards any previous channel before building a new one, and the
 * destructor stops whatever channel is left.
 */
#include <utility>

#include "DataChannel.h"
#include "FTPServer.h"

TFTPServerContext::TFTPServerContext(std::unique_ptr<TTCPConnection> connection, TTCPServer& server)
    : TFTPServerContextBase(std::move(connection), server) {
    CommandChannelClear = false;
    TransferMode = 0;
    MLSxFactsMask = 7;
    UnixUMask = 22;
    ResetDeflateParams();
    // The base constructor ran only its own reset.
    ResetTransferState();
}

TFTPServerContext::~TFTPServerContext() {
    DisposeDataChannel();
}

void TFTPServerContext::Reset() {
    ResetTransferState();
}

void TFTPServerContext::ResetTransferState() {
    ResetLoginState();
    TransferType = 0;
    DataPort = 0;
    ProtectionBufferSize = 0;
    FileStructure = 0;
    PassiveMode = false;
    EPSVAllSent = false;
    ProtectionLevel = 0;
    PBSZReceived = false;
}

bool TFTPServerContext::RequireLogin(TCommand& command) {
    if (!LoggedIn) {
        // The reply is set only on failure, and callers return at once on false, so the 530 stays
        // in place.
        command.Reply().SetReplyNumber(530, "Not logged in.");
    }
    return LoggedIn;
}

TDataChannel& TFTPServerContext::NewDataChannel(bool passive) {
    // Creating a channel always drops the old one first, so a reference returned by an earlier
    // call is no longer valid.
    DisposeDataChannel();
    DataChannel = std::make_unique<TDataChannel>(
        passive, *this, ConnectionSecurity.RequirePASVFromSameIP, *OwnerServer);
    return *DataChannel;
}

void TFTPServerContext::StopDataChannel() {
    if (DataChannel) {
        // Stop is skipped for a channel that already reports Stopped; reset then frees it either
        // way.
        if (!DataChannel->Stopped) {
            DataChannel->Stop();
        }
        DataChannel.reset();
    }
}

void TFTPServerContext::DisposeDataChannel() {
    StopDataChannel();
}

void TFTPServerContext::ResetDeflateParams() {
    DeflateLevel = 7;
    DeflateWindowBits = 15;
    DeflateMemLevel = 8;
    DeflateStrategy = 0;
}

void TFTPServerContext::NotifyDataPortBeforeBind() {
    if (OwnerServer != nullptr) {
        OwnerServer->FireDataPortBeforeBind(*this);
    }
}

void TFTPServerContext::NotifyDataPortAfterBind() {
    if (OwnerServer != nullptr) {
        OwnerServer->FireDataPortAfterBind(*this);
    }
}
