// Which channel object of a plugin instance a message uses.
#ifndef PLUGIN_RPC_RPC_CHANNEL_TYPE_H_
#define PLUGIN_RPC_RPC_CHANNEL_TYPE_H_

enum RPCChannelType : int {
  RPC_CHANNEL_TYPE_CONTROL = 0,
  RPC_CHANNEL_TYPE_DATA = 1,
};

#endif  // PLUGIN_RPC_RPC_CHANNEL_TYPE_H_
